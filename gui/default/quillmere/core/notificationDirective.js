// A notice shown while its ID is listed as unacknowledged in the options.
angular.module('quillmere.core')
    .directive('notification', function () {
        'use strict';
        return {
            restrict: 'E',
            scope: true,
            transclude: true,
            template: '<div class="row" ng-if="visible()"><div class="col-md-12">' +
                '<div class="panel panel-warning"><div class="panel-body" ng-transclude></div>' +
                '<div class="panel-footer clearfix"><button type="button" class="btn btn-sm btn-default pull-right" ' +
                'ng-click="dismiss()">OK</button></div></div></div></div>',
            link: function (scope, elm, attrs) {
                scope.visible = function () {
                    var ids = scope.config && scope.config.options && scope.config.options.unackedNotificationIDs;
                    return (ids || []).indexOf(attrs.id) > -1;
                };
                scope.dismiss = function () {
                    var ids = scope.config.options.unackedNotificationIDs;
                    var idx = ids.indexOf(attrs.id);
                    if (idx > -1) {
                        ids.splice(idx, 1);
                        scope.saveConfig();
                    }
                };
            }
        };
    });

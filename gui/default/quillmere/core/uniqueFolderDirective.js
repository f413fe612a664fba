angular.module('quillmere.core')
    .directive('uniqueFolder', function () {
        'use strict';
        return {
            require: 'ngModel',
            link: function (scope, elm, attrs, ctrl) {
                ctrl.$parsers.unshift(function (viewValue) {
                    if (scope.editingExisting) {
                        ctrl.$setValidity('uniqueFolder', true);
                    } else {
                        ctrl.$setValidity('uniqueFolder', !scope.folders[viewValue]);
                    }
                    return viewValue;
                });
            }
        };
    });

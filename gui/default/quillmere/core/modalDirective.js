// A dialog of the styling framework. Dialogs may stack: each one shown goes 10 above the
// highest visible one, with its backdrop just below it.
angular.module('quillmere.core')
    .directive('modal', function () {
        'use strict';
        var baseZ = 1040;
        return {
            restrict: 'E',
            templateUrl: 'modal.html',
            replace: true,
            transclude: true,
            scope: {
                heading: '@',
                status: '@',
                icon: '@',
                closeable: '@',
                large: '@'
            },
            link: function (scope, element, attrs) {
                var closeable = attrs.closeable === 'yes' || attrs.closeable === 'true';
                scope.isCloseable = closeable;
                scope.isLarge = attrs.large === 'yes' || attrs.large === 'true';
                var $el = $(element);
                $el.modal({
                    show: false,
                    backdrop: closeable ? true : 'static',
                    keyboard: closeable
                });
                $el.on('show.bs.modal', function () {
                    var top = baseZ;
                    $('.modal:visible').each(function () {
                        if (this === element[0]) return;
                        var z = parseInt($(this).css('z-index'), 10);
                        if (!isNaN(z) && z > top) top = z;
                    });
                    $el.css('z-index', top + 10);
                    $el.data('qm-z', top + 10);
                });
                $el.on('shown.bs.modal', function () {
                    var z = $el.data('qm-z');
                    $('.modal-backdrop').not('.qm-stacked').addClass('qm-stacked').css('z-index', z - 5);
                });
                $el.on('hidden.bs.modal', function () {
                    $el.css('z-index', baseZ);
                    if ($('.modal:visible').length > 0) $('body').addClass('modal-open');
                });
                scope.$parent.modalLoaded && scope.$parent.modalLoaded();
            }
        };
    });
